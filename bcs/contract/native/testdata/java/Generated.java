// The annotation the gRPC Java plugin puts on generated services; the JDK no longer ships it.
package javax.annotation;

import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;

@Retention(RetentionPolicy.SOURCE)
public @interface Generated {
  String[] value();

  String date() default "";

  String comments() default "";
}
